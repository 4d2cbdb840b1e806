classify_probe.o: classify_probe.cpp \
 /usr/include/postgresql/17/server/postgres.h \
 /usr/include/postgresql/17/server/c.h \
 /usr/include/postgresql/17/server/postgres_ext.h \
 /usr/include/postgresql/17/server/pg_config_ext.h \
 /usr/include/postgresql/17/server/pg_config.h \
 /usr/include/postgresql/17/server/pg_config_manual.h \
 /usr/include/postgresql/17/server/pg_config_os.h \
 /usr/include/postgresql/17/server/port.h \
 /usr/include/postgresql/17/server/utils/elog.h \
 /usr/include/postgresql/17/server/lib/stringinfo.h \
 /usr/include/postgresql/17/server/utils/errcodes.h \
 /usr/include/postgresql/17/server/utils/palloc.h \
 /usr/include/postgresql/17/server/catalog/pg_type_d.h \
 /usr/include/postgresql/17/server/fmgr.h \
 /usr/include/postgresql/17/server/utils/array.h \
 /usr/include/postgresql/17/server/utils/expandeddatum.h \
 /usr/include/postgresql/17/server/varatt.h \
 /usr/include/postgresql/17/server/utils/builtins.h \
 /usr/include/postgresql/17/server/nodes/nodes.h \
 /usr/include/postgresql/17/server/nodes/nodetags.h \
 /usr/include/postgresql/17/server/utils/fmgrprotos.h \
 /usr/include/postgresql/17/server/utils/memutils.h \
 /usr/include/postgresql/17/server/nodes/memnodes.h \
 ../../../src/classify.h ../../../src/credential_kinds.h \
 ../../../src/reading.h ../../../src/sql_lex.h ../../../src/word_scan.h \
 ../../../src/credential_kinds.h ../../../src/reading.h
/usr/include/postgresql/17/server/postgres.h:
/usr/include/postgresql/17/server/c.h:
/usr/include/postgresql/17/server/postgres_ext.h:
/usr/include/postgresql/17/server/pg_config_ext.h:
/usr/include/postgresql/17/server/pg_config.h:
/usr/include/postgresql/17/server/pg_config_manual.h:
/usr/include/postgresql/17/server/pg_config_os.h:
/usr/include/postgresql/17/server/port.h:
/usr/include/postgresql/17/server/utils/elog.h:
/usr/include/postgresql/17/server/lib/stringinfo.h:
/usr/include/postgresql/17/server/utils/errcodes.h:
/usr/include/postgresql/17/server/utils/palloc.h:
/usr/include/postgresql/17/server/catalog/pg_type_d.h:
/usr/include/postgresql/17/server/fmgr.h:
/usr/include/postgresql/17/server/utils/array.h:
/usr/include/postgresql/17/server/utils/expandeddatum.h:
/usr/include/postgresql/17/server/varatt.h:
/usr/include/postgresql/17/server/utils/builtins.h:
/usr/include/postgresql/17/server/nodes/nodes.h:
/usr/include/postgresql/17/server/nodes/nodetags.h:
/usr/include/postgresql/17/server/utils/fmgrprotos.h:
/usr/include/postgresql/17/server/utils/memutils.h:
/usr/include/postgresql/17/server/nodes/memnodes.h:
../../../src/classify.h:
../../../src/credential_kinds.h:
../../../src/reading.h:
../../../src/sql_lex.h:
../../../src/word_scan.h:
../../../src/credential_kinds.h:
../../../src/reading.h:
