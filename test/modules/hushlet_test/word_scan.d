word_scan.o: ../../../src/word_scan.cpp ../../../src/word_scan.h \
 ../../../src/credential_kinds.h
../../../src/word_scan.h:
../../../src/credential_kinds.h:
