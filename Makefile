# hushlet: masks passwords and encryption keys in the PostgreSQL server log.
#
#   make PG_CONFIG=/path/to/pg_config && make PG_CONFIG=... install
#
# WERROR=1 turns every compiler warning into an error (the tests build so).

MODULE_big = hushlet
OBJS = src/hushlet.o src/record_policy.o src/site_functions.o src/site_secrets.o src/prepared_lookup.o src/scratch.o \
	src/classify.o src/reading.o src/mask_scan.o src/sql_lex.o src/conninfo_scan.o \
	src/word_scan.o src/echo_scan.o src/plan_scan.o src/audit_line.o src/application_scan.o \
	 src/fault_handler.o src/platform.o src/crash_report.o
# The release's version, written in VERSION only (the Debian package, META.json
# and the Windows zip are checked against it).
HUSHLET_VERSION := $(strip $(file <$(dir $(firstword $(MAKEFILE_LIST)))VERSION))
PGFILEDESC = "hushlet $(HUSHLET_VERSION) - masks credentials in the server log"

# CREATE EXTENSION hushlet: SQL functions of the preloaded module (the
# extension's own version is the release's major.minor).
EXTENSION = hushlet
DATA = hushlet--1.1.sql

PG_CONFIG ?= pg_config
# The server's headers are foreign code: their warnings are not ours.
PG_CPPFLAGS = -isystem $(includedir_server) -isystem $(includedir_internal)
PG_CPPFLAGS += -DHUSHLET_VERSION='"$(HUSHLET_VERSION)"'
PG_CXXFLAGS = -std=c++17 -Wextra -fno-exceptions -fno-rtti $(if $(WERROR),-Werror)
# Each object's header dependencies, written by the compiler (included below).
PG_CXXFLAGS += -MMD -MP
# Distribution builds pass their C flags as COPT, which reaches the C
# compiler only: its prefix maps, which keep the build path out of the
# library, apply to C++ too.
PG_CXXFLAGS += $(filter -ffile-prefix-map=% -fdebug-prefix-map=% -fmacro-prefix-map=%,$(COPT))

# Tests: make installcheck runs them all against the installed server
# (each starts servers of its own, with hushlet preloaded).
#   installcheck-regress: the table of texts and their masked forms,
#                         through the server's log path; the extension's
#                         functions.
#   installcheck-tap:     the frame, the log files and real calls.
# (Set before the include, which defines installcheck from them.)
REGRESS = masking extension
REGRESS_OPTS = --inputdir=test/regress --outputdir=test/regress \
	--temp-instance=tmp_check_regress --temp-config=test/regress/hushlet.conf \
	--encoding=UTF8
TAP_TESTS = 1
PROVE_TESTS ?= test/t/*.pl

# What make clean removes beside the objects: the header dependencies and
# the regress suite's output.  (Set before the include, whose clean rule
# looks at it as it is read.)
EXTRA_CLEAN = $(OBJS:.o=.d) tmp_check_regress test/regress/results test/regress/regression.diffs test/regress/regression.out

# No LLVM bitcode: the server's JIT never inlines this module's code.
# (Set before the include, which decides on the bitcode targets.)
override with_llvm = no

PGXS := $(shell $(PG_CONFIG) --pgxs)
include $(PGXS)

# The database of the regress suite (which connects back to it by name),
# and the tests' own Perl modules beside the server's.  PROVE_FLAGS is
# left to the caller (pg_buildext passes --verbose there).
CONTRIB_TESTDB = regression
PG_PROVE_FLAGS += -I test/perl

.PHONY: installcheck-regress installcheck-tap
installcheck-regress:
	$(pg_regress_installcheck) $(REGRESS_OPTS) $(REGRESS)

installcheck-tap:
	$(prove_installcheck)

# Header dependencies: the compiler writes each object's list beside it
# (src/x.d, from -MMD above), with a phony target for every header (-MP), so
# that a header renamed or removed does not stop the build.  Before the
# first build there are none, and everything is built anyway.
-include $(OBJS:.o=.d)

# hushlet.dll for PostgreSQL 17 on 64-bit Windows, cross-compiled with
# MinGW-w64 into build/windows/ (see tools/windows-build).
.PHONY: windows
windows:
	tools/windows-build
