"""Whether this interpreter runs with AddressSanitizer preloaded (the hardening run)."""


def under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()
