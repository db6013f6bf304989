/*
 * Defines the shared Name objects by expanding names.def, then expands the same list into plain
 * texts so that a repeated text stops the build.
 */
#include "pyrt/names.hpp"

#include "pyrt/runtime.hpp"

#include <string_view>

namespace pyrt {
namespace id {
#define PYRT_ID(c) const Name c{#c};
#define PYRT_STR(c, text) const Name c{text};
#include "pyrt/names.def"
#undef PYRT_ID
#undef PYRT_STR
}  // namespace id

namespace {

constexpr std::string_view kTexts[] = {
#define PYRT_ID(c) #c,
#define PYRT_STR(c, text) text,
#include "pyrt/names.def"
#undef PYRT_ID
#undef PYRT_STR
};

// Pairs each text with the later ones only; a single equal pair makes the result false.
constexpr bool texts_are_distinct() {
    constexpr size_t n = sizeof(kTexts) / sizeof(kTexts[0]);
    for (size_t i = 0; i < n; i++) {
        for (size_t j = i + 1; j < n; j++) {
            if (kTexts[i] == kTexts[j]) return false;
        }
    }
    return true;
}
static_assert(texts_are_distinct(), "names.def holds a text twice: give it one spelling");

}  // namespace
}  // namespace pyrt
