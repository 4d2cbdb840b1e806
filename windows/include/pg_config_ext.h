/*
 * pg_config_ext.h for 64-bit Windows: long is 4 bytes there, so the
 * 64-bit integer type is long long.  See pg_config.h beside this file.
 */
#define PG_INT64_TYPE long long int
