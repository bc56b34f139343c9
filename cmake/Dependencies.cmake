# Every outside library, found once, as imported targets named bc::<what>.

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_library(bc::sqlite ALIAS PkgConfig::SQLITE3)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(bc::sodium ALIAS PkgConfig::SODIUM)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
add_library(bc::zstd ALIAS PkgConfig::ZSTD)

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(bc::curl ALIAS PkgConfig::CURL)

pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
add_library(bc::ngtcp2 ALIAS PkgConfig::NGTCP2)

pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_library(bc::zip ALIAS PkgConfig::LIBZIP)

pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
add_library(bc::qrencode ALIAS PkgConfig::QRENCODE)

find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# Asio is header-only; standalone, without Boost.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(bc_asio INTERFACE)
target_include_directories(bc_asio INTERFACE ${ASIO_INCLUDE_DIR})
# Asio 1.22 decides between aligned_alloc and operator new by a libstdc++ macro that is only
# defined once some standard header was included, so translation units that include Asio first
# allocate one way and free the other (heap corruption). One choice for every unit avoids it.
target_compile_definitions(bc_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(bc_asio INTERFACE Threads::Threads)
add_library(bc::asio ALIAS bc_asio)

# BLAKE3: Debian ships the reference C implementation inside its Rust source package.
# We build it from there (newest version present); nothing is copied into this tree.
file(GLOB BC_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*)
list(SORT BC_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET BC_BLAKE3_DIRS 0 BC_BLAKE3_ROOT)
set(BC_BLAKE3_C ${BC_BLAKE3_ROOT}/c)
if(NOT EXISTS ${BC_BLAKE3_C}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry (install librust-blake3-dev)")
endif()
set(BC_BLAKE3_SOURCES ${BC_BLAKE3_C}/blake3.c ${BC_BLAKE3_C}/blake3_dispatch.c ${BC_BLAKE3_C}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND BC_BLAKE3_SOURCES
    ${BC_BLAKE3_C}/blake3_sse2_x86-64_unix.S ${BC_BLAKE3_C}/blake3_sse41_x86-64_unix.S
    ${BC_BLAKE3_C}/blake3_avx2_x86-64_unix.S ${BC_BLAKE3_C}/blake3_avx512_x86-64_unix.S)
  set(BC_BLAKE3_DEFS "")
else()
  set(BC_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(bc_blake3 STATIC ${BC_BLAKE3_SOURCES})
target_include_directories(bc_blake3 SYSTEM PUBLIC ${BC_BLAKE3_C})
target_compile_definitions(bc_blake3 PRIVATE ${BC_BLAKE3_DEFS})
add_library(bc::blake3 ALIAS bc_blake3)

find_package(benchmark QUIET)

# Loopback HTTP servers in tests (Debian builds cpp-httplib as a shared library).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(bc::httplib ALIAS PkgConfig::HTTPLIB)
