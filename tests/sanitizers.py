"""Whether this interpreter runs with AddressSanitizer preloaded (the hardening run)."""


def under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    # g++'s runtime, or clang's.
    return "libasan" in mapped or "libclang_rt.asan" in mapped
