# One interface target that carries the language level, warnings and Qt
# defines; every target of the project links it.
add_library(naprawa_config INTERFACE)
target_compile_features(naprawa_config INTERFACE cxx_std_20)
target_compile_options(naprawa_config INTERFACE
  -Wall -Wextra -pedantic-errors -Wold-style-cast -Wshadow -Wnon-virtual-dtor)
target_compile_definitions(naprawa_config INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CONTEXTLESS_CONNECT
  QT_NO_KEYWORDS QT_STRICT_ITERATORS)

# Debian's hardening (dpkg-buildflags with hardening=+all) in every build type:
# stack protector and stack clash protection, control-flow protection where
# the processor has it, a position-independent executable, and a relocation
# table made read-only before the program runs.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
target_compile_options(naprawa_config INTERFACE
  -fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "naprawa_has${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    target_compile_options(naprawa_config INTERFACE ${flag})
  endif()
endforeach()
target_link_options(naprawa_config INTERFACE LINKER:-z,relro LINKER:-z,now)
# _FORTIFY_SOURCE needs optimisation, and the sanitizers check the same calls themselves.
if(NOT NAPRAWA_SANITIZE)
  target_compile_options(naprawa_config INTERFACE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

if(NAPRAWA_WERROR)
  target_compile_options(naprawa_config INTERFACE -Werror)
endif()
if(NAPRAWA_SANITIZE)
  target_compile_options(naprawa_config INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(naprawa_config INTERFACE -fsanitize=address,undefined)
  # Bounds checks in the standard containers too; they do not change the ABI.
  target_compile_definitions(naprawa_config INTERFACE _GLIBCXX_ASSERTIONS)
endif()

# Firebird's headers (ibase.h) only: the client library itself is loaded at run time.
find_path(FIREBIRD_INCLUDE_DIR ibase.h REQUIRED)
add_library(firebird_headers INTERFACE)
target_include_directories(firebird_headers SYSTEM INTERFACE ${FIREBIRD_INCLUDE_DIR})
