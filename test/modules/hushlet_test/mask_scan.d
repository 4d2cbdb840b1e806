mask_scan.o: ../../../src/mask_scan.cpp ../../../src/mask_scan.h \
 ../../../src/credential_kinds.h ../../../src/sql_lex.h
../../../src/mask_scan.h:
../../../src/credential_kinds.h:
../../../src/sql_lex.h:
