sql_lex.o: ../../../src/sql_lex.cpp ../../../src/sql_lex.h
../../../src/sql_lex.h:
