classify.o: ../../../src/classify.cpp ../../../src/classify.h \
 ../../../src/credential_kinds.h ../../../src/reading.h \
 ../../../src/sql_lex.h ../../../src/word_scan.h
../../../src/classify.h:
../../../src/credential_kinds.h:
../../../src/reading.h:
../../../src/sql_lex.h:
../../../src/word_scan.h:
