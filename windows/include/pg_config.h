/*
 * pg_config.h for building server modules for PostgreSQL 17 and 18 on
 * 64-bit Windows with MinGW-w64 (x86_64-w64-mingw32, Universal CRT),
 * against the server headers of the same major version installed on
 * another platform.  The version itself is pg_config_version.h, of
 * windows/include/MAJOR (tools/windows-build puts the one of the headers'
 * version beside this file).
 *
 * These are the build settings of a PostgreSQL server for 64-bit
 * Windows as far as its headers depend on them: type sizes and alignments
 * of the LLP64 model (long is 4 bytes), the block sizes and limits of a
 * default build, and the platform's features.  They must agree with the
 * server that loads the module wherever they shape a structure or a value
 * that the module shares with it; the module's magic block carries the
 * ones that the server checks at load.
 *
 * Features whose headers the cross build does not have are left out:
 * native language support (libintl), ICU, OpenSSL and GSSAPI.  They change
 * only the layout of pg_locale_t and Port, which are passed through, never
 * looked into.
 */
#ifndef HUSHLET_WINDOWS_PG_CONFIG_H
#define HUSHLET_WINDOWS_PG_CONFIG_H

/* Version: the major version is what modules are checked against. */
#include "pg_config_version.h"
#define PACKAGE_NAME "PostgreSQL"
#define PACKAGE_TARNAME "postgresql"
#define PACKAGE_BUGREPORT "pgsql-bugs@lists.postgresql.org"
#define PACKAGE_URL "https://www.postgresql.org/"

/* Type sizes and alignments: 64-bit Windows (LLP64). */
#define SIZEOF_BOOL 1
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_OFF_T 4
#define SIZEOF_SIZE_T 8
#define SIZEOF_VOID_P 8
#define ALIGNOF_SHORT 2
#define ALIGNOF_INT 4
#define ALIGNOF_LONG 4
#define ALIGNOF_LONG_LONG_INT 8
#define ALIGNOF_INT64_T 8
#define ALIGNOF_DOUBLE 8
#define MAXIMUM_ALIGNOF 8
#define HAVE_LONG_LONG_INT_64 1
#define INT64_MODIFIER "ll"
#define PG_INT64_TYPE long long int
#define PG_USE_STDBOOL 1

/* Storage layout of a default build. */
#define BLCKSZ 8192
#define XLOG_BLCKSZ 8192
#define RELSEG_SIZE 131072

#define DEF_PGPORT 5432
#define DEF_PGPORT_STR "5432"
#define DLSUFFIX ".dll"
#define PG_KRB_SRVNAM "postgres"

/* The platform's shared memory and semaphores. */
#define USE_WIN32_SHARED_MEMORY 1
#define USE_WIN32_SEMAPHORES 1

/* The run-time library: crtdefs.h, and no strlcpy/strlcat/strchrnul. */
#define HAVE_CRTDEFS_H 1
#define HAVE_DECL_FDATASYNC 0
#define HAVE_DECL_F_FULLFSYNC 0
#define HAVE_DECL_MEMSET_S 0
#define HAVE_DECL_PREADV 0
#define HAVE_DECL_PWRITEV 0
#define HAVE_DECL_STRCHRNUL 0
#define HAVE_DECL_STRLCAT 0
#define HAVE_DECL_STRLCPY 0
#define HAVE_DECL_STRNLEN 1
#define HAVE_DECL_TIMINGSAFE_BCMP 0
#define HAVE_STRNLEN 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDIO_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define STDC_HEADERS 1

/* Winsock (ws2tcpip.h). */
#define HAVE_SOCKLEN_T 1
#define HAVE_INET_PTON 1

/* The compiler: GCC. */
#define HAVE__BUILTIN_BSWAP16 1
#define HAVE__BUILTIN_BSWAP32 1
#define HAVE__BUILTIN_BSWAP64 1
#define HAVE__BUILTIN_CLZ 1
#define HAVE__BUILTIN_CONSTANT_P 1
#define HAVE__BUILTIN_CTZ 1
#define HAVE__BUILTIN_FRAME_ADDRESS 1
#define HAVE__BUILTIN_OP_OVERFLOW 1
#define HAVE__BUILTIN_POPCOUNT 1
#define HAVE__BUILTIN_TYPES_COMPATIBLE_P 1
#define HAVE__BUILTIN_UNREACHABLE 1
#define HAVE__STATIC_ASSERT 1
#define HAVE_TYPEOF 1
#define HAVE_COMPUTED_GOTO 1
#define HAVE_GCC__ATOMIC_INT32_CAS 1
#define HAVE_GCC__ATOMIC_INT64_CAS 1
#define HAVE_GCC__SYNC_CHAR_TAS 1
#define HAVE_GCC__SYNC_INT32_CAS 1
#define HAVE_GCC__SYNC_INT32_TAS 1
#define HAVE_GCC__SYNC_INT64_CAS 1
#define HAVE_SPINLOCKS 1
#define HAVE_ATOMICS 1
#define PG_C_PRINTF_ATTRIBUTE gnu_printf
#define PG_CXX_PRINTF_ATTRIBUTE gnu_printf
#define pg_restrict __restrict__

#endif							/* HUSHLET_WINDOWS_PG_CONFIG_H */
