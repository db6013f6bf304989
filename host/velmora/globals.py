"""Process-wide objects of the server (test stand-in)."""
from sqlalchemy.orm import Session

# Session classes whose instances the server reuses between requests.
# Back ends only hand this object on; its contents do not matter to them.
REUSABLE_SESSION_CLASSES = (Session,)
