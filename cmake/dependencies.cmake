# System libraries from Debian's packages, and the SQLite amalgamation fetched by scripts/setup.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)
endif()

set(VESSLY_SQLITE_DIR "${PROJECT_SOURCE_DIR}/third_party/sqlite-autoconf-3520000")
if(NOT EXISTS "${VESSLY_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing: run scripts/setup first")
endif()
add_library(vessly_sqlite STATIC "${VESSLY_SQLITE_DIR}/sqlite3.c")
target_include_directories(vessly_sqlite SYSTEM PUBLIC "${VESSLY_SQLITE_DIR}")
target_compile_definitions(vessly_sqlite PUBLIC SQLITE_THREADSAFE=1
  PRIVATE SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(vessly_sqlite PRIVATE -w)
set_target_properties(vessly_sqlite PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Keep our SQLite's symbols out of the dynamic symbol table so WebKit keeps the system one.
target_link_options(vessly_sqlite INTERFACE "LINKER:--exclude-libs,libvessly_sqlite.a")
