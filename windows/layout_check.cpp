/*
 * layout_check.cpp
 *		Compile-time checks of what the module shares with the server, for
 *		64-bit Windows and for 64-bit Linux alike.
 *
 * tools/windows-build compiles this file twice for each major version (17,
 * 18): with the Windows
 * configuration headers of windows/include for the Windows server, and with
 * the server headers as they are for the build machine's server.  Both
 * must hold the same values: the magic block that the server compares at
 * load, and the places of the log record's fields that the emit-log hook
 * reads and writes, and of a prepared statement's text.  Nothing is linked
 * from it.
 */
extern "C" {
#include "postgres.h"

#include "commands/prepare.h"
#include "fmgr.h"
#include "utils/elog.h"
}

#include <cstddef>

namespace
{

/* Configuration against the compiler it is used with. */
static_assert(sizeof(long) == SIZEOF_LONG, "SIZEOF_LONG");
static_assert(alignof(long) == ALIGNOF_LONG, "ALIGNOF_LONG");
static_assert(sizeof(void *) == SIZEOF_VOID_P && SIZEOF_VOID_P == 8, "SIZEOF_VOID_P");
static_assert(sizeof(size_t) == SIZEOF_SIZE_T, "SIZEOF_SIZE_T");
static_assert(alignof(double) == ALIGNOF_DOUBLE && MAXIMUM_ALIGNOF == 8, "alignment");
static_assert(sizeof(int64) == 8 && sizeof(uint64) == 8, "int64");

/*
 * The magic block of a 64-bit server of default build.  PostgreSQL 18 put
 * the values that the server compares into abi_fields, and added a module
 * name and version after them.
 */
#if PG_VERSION_NUM >= 180000
constexpr Pg_magic_struct magic = PG_MODULE_MAGIC_DATA();
constexpr Pg_abi_values abi = magic.abi_fields;
constexpr int magic_len = 72;
#else
constexpr Pg_magic_struct magic = PG_MODULE_MAGIC_DATA;
constexpr Pg_magic_struct abi = magic;
constexpr int magic_len = 56;
#endif

constexpr bool
abi_extra_is(const char *want)
{
	for (size_t i = 0; i < sizeof(abi.abi_extra); i++)
	{
		if (abi.abi_extra[i] != want[i])
			return false;
		if (want[i] == '\0')
		{
			for (; i < sizeof(abi.abi_extra); i++)
				if (abi.abi_extra[i] != '\0')
					return false;
			return true;
		}
	}
	return false;
}

static_assert(magic.len == magic_len && sizeof(Pg_magic_struct) == magic_len, "magic: len");
static_assert(abi.version == PG_MAJORVERSION_NUM * 100, "magic: version");
static_assert(abi.funcmaxargs == 100, "magic: funcmaxargs");
static_assert(abi.indexmaxkeys == 32, "magic: indexmaxkeys");
static_assert(abi.namedatalen == 64, "magic: namedatalen");
static_assert(abi.float8byval == 1, "magic: float8byval");
static_assert(abi_extra_is("PostgreSQL"), "magic: abi_extra");

/* The log record's fields that the module uses. */
static_assert(offsetof(ErrorData, elevel) == 0, "ErrorData.elevel");
static_assert(offsetof(ErrorData, hide_stmt) == 6, "ErrorData.hide_stmt");
static_assert(offsetof(ErrorData, message) == 56, "ErrorData.message");
static_assert(offsetof(ErrorData, detail) == 64, "ErrorData.detail");
static_assert(offsetof(ErrorData, detail_log) == 72, "ErrorData.detail_log");
static_assert(offsetof(ErrorData, hint) == 80, "ErrorData.hint");
static_assert(offsetof(ErrorData, context) == 88, "ErrorData.context");
static_assert(offsetof(ErrorData, internalquery) == 160, "ErrorData.internalquery");
static_assert(sizeof(ErrorData) == 184, "ErrorData");
static_assert(LOG == 15 && ERROR == 21 && DEBUG2 == 13, "levels");

/*
 * A prepared statement's text, which EXECUTE's masking classifies.
 * PostgreSQL 18 keeps the analyzed parse tree before it.
 */
static_assert(offsetof(PreparedStatement, plansource) == 64, "PreparedStatement.plansource");
#if PG_VERSION_NUM >= 180000
static_assert(offsetof(CachedPlanSource, query_string) == 24, "CachedPlanSource.query_string");
#else
static_assert(offsetof(CachedPlanSource, query_string) == 16, "CachedPlanSource.query_string");
#endif

}								/* namespace */
