# The `sign` target, which signs a copy of the exe into signed/ with tools/sign-windows-exe, and the
# signing settings a publisher may give with -D, which the step reads from this cache as it runs
# where the environment does not set them (docs/signing.md, "Settings"). Configuring copies nothing
# from the environment, so that a setting left out of it later is not silently taken from an old
# one. The step reads the cache file itself, so that values pass whole, semicolons and spaces
# included, and none is on its command line, which the build prints when it fails. Every setting is
# a STRING: CMake would rewrite a path given as a FILEPATH at its semicolons.
set(LAUNCHER_SIGNING_KEY "" CACHE STRING
    "The publisher's Authenticode key: a PEM key file, a PKCS#12 file (.p12, .pfx), or a PKCS#11 URI naming a key on a token or HSM")
set(LAUNCHER_SIGNING_CERTIFICATE "" CACHE STRING
    "The key's certificate or chain (PEM), kept outside the repository; optional with a PKCS#12 file")
set(LAUNCHER_SIGNING_PKCS11_MODULE "" CACHE STRING
    "The PKCS#11 module of the token or HSM that holds a PKCS#11 key")
set(LAUNCHER_SIGNING_PASSWORD_FILE "" CACHE STRING
    "A file holding the key's password or the token's PIN")
set(LAUNCHER_SIGNING_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 timestamp authorities, separated by spaces and tried in order, one of which countersigns the signature so that it outlives the certificate")
set(LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT "" CACHE STRING
    "Seconds each timestamp authority is given before the next is tried, at most 3600; 60 when empty")

# What the cache must not keep, or cannot keep whole, is refused and emptied there. The step refuses
# the same secrets as it runs (tools/signing/settings.py), and never reads a password from a cache;
# the signing test runs both over one table of values.
function(refuse_signing_setting name why advice)
    set_property(CACHE ${name} PROPERTY VALUE "")
    message(FATAL_ERROR "${name} ${why}; it is now emptied there. ${advice}.")
endfunction()
if(DEFINED CACHE{LAUNCHER_SIGNING_PASSWORD})
    unset(LAUNCHER_SIGNING_PASSWORD CACHE)
    message(FATAL_ERROR "LAUNCHER_SIGNING_PASSWORD was given to CMake, which would keep it in the cache; it is now "
        "removed from there. Export it in the environment when signing, or use LAUNCHER_SIGNING_PASSWORD_FILE.")
endif()
foreach(setting KEY CERTIFICATE PKCS11_MODULE PASSWORD_FILE TIMESTAMP_URL TIMESTAMP_TIMEOUT)
    if(LAUNCHER_SIGNING_${setting} MATCHES "[\r\n]")
        set(advice "Give it on one line")
        if(setting STREQUAL "TIMESTAMP_URL")
            set(advice "Give the authorities on one line, separated by spaces")
        endif()
        refuse_signing_setting(LAUNCHER_SIGNING_${setting} "holds a line break, which the cache cannot keep whole"
            "${advice}")
    endif()
endforeach()
# Anywhere in the setting, whatever comes before it: the cache would keep the PIN all the same.
string(TOLOWER "${LAUNCHER_SIGNING_KEY}" signing_key)
if(signing_key MATCHES "pin-value=")
    refuse_signing_setting(LAUNCHER_SIGNING_KEY "holds the token's PIN (pin-value), which the cache would keep"
        "Give the PIN in LAUNCHER_SIGNING_PASSWORD_FILE, or export LAUNCHER_SIGNING_PASSWORD when signing")
endif()
# An "@" anywhere in the URLs may end a user name or password, whatever precedes it; no timestamp
# authority needs one.
if(LAUNCHER_SIGNING_TIMESTAMP_URL MATCHES "@")
    refuse_signing_setting(LAUNCHER_SIGNING_TIMESTAMP_URL
        "names an authority with an '@', as a user name or password is given, which no timestamp authority needs and the cache would keep"
        "Name the authorities without them")
endif()

# The signing step's command line for this build, written once: a script that the `sign` target
# and `make sign` both run. It runs the step from the source folder, so that a relative path in a
# setting is taken from there; its arguments are the exe, the signed copy and this cache. Paths are
# quoted for the shell whatever they hold.
function(shell_quoted variable value)
    string(REPLACE "'" "'\\''" value "${value}")
    set(${variable} "'${value}'" PARENT_SCOPE)
endfunction()
get_target_property(exe_folder quillmap-launcher-web RUNTIME_OUTPUT_DIRECTORY)
shell_quoted(source_folder "${PROJECT_SOURCE_DIR}")
shell_quoted(step "${PROJECT_SOURCE_DIR}/tools/sign-windows-exe")
shell_quoted(exe "${exe_folder}/$<TARGET_FILE_NAME:quillmap-launcher-web>")
shell_quoted(signed "${PROJECT_BINARY_DIR}/signed/$<TARGET_FILE_NAME:quillmap-launcher-web>")
shell_quoted(cache "${CMAKE_BINARY_DIR}/CMakeCache.txt")
set(LAUNCHER_SIGN_SCRIPT ${PROJECT_BINARY_DIR}/sign.sh)
file(GENERATE OUTPUT ${LAUNCHER_SIGN_SCRIPT}
    CONTENT "#!/bin/sh
# Signs a copy of this build's exe into signed/: what the `sign` target and `make sign` run. Written
# by CMake from apps/quillmap-launcher-web/windows/signing.cmake, which says more.
cd ${source_folder} && exec ${step} ${exe} ${signed} ${cache}
"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# In the terminal's pool, so that at a terminal the step can ask for a password, or a token for its
# PIN.
add_custom_target(sign
    COMMAND ${LAUNCHER_SIGN_SCRIPT}
    COMMENT "Signing a copy into ${PROJECT_BINARY_DIR}/signed/"
    USES_TERMINAL
    VERBATIM)
add_dependencies(sign quillmap-launcher-web)
