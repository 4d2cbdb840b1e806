/*
 * The version block of pg_config.h (windows/include) for PostgreSQL 17:
 * the major version is what the server checks a module against.
 */
#define PG_MAJORVERSION "17"
#define PG_MAJORVERSION_NUM 17
#define PG_MINORVERSION_NUM 0
#define PG_VERSION "17"
#define PG_VERSION_NUM 170000
#define PG_VERSION_STR "PostgreSQL 17 on x86_64-windows"
#define PACKAGE_VERSION "17"
#define PACKAGE_STRING "PostgreSQL 17"
