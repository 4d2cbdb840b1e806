reading.o: ../../../src/reading.cpp ../../../src/reading.h \
 ../../../src/sql_lex.h ../../../src/word_scan.h \
 ../../../src/credential_kinds.h
../../../src/reading.h:
../../../src/sql_lex.h:
../../../src/word_scan.h:
../../../src/credential_kinds.h:
