#include "pyrt/runtime.hpp"
