"""Whether the stand-in keeps records of the calls made to it and of the
objects built through it (test stand-in).

Tests turn it on (velmora_host_testing.record_host_calls) to see what a
caller passed; it is off otherwise, so that a server built on the stand-in
keeps nothing per request.
"""
enabled = False
