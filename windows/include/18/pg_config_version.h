/*
 * The version block of pg_config.h (windows/include) for PostgreSQL 18:
 * the major version is what the server checks a module against.
 */
#define PG_MAJORVERSION "18"
#define PG_MAJORVERSION_NUM 18
#define PG_MINORVERSION_NUM 0
#define PG_VERSION "18"
#define PG_VERSION_NUM 180000
#define PG_VERSION_STR "PostgreSQL 18 on x86_64-windows"
#define PACKAGE_VERSION "18"
#define PACKAGE_STRING "PostgreSQL 18"
