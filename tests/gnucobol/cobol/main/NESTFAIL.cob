      *> CALLs SUBSCR, which fails with a runtime error, two modules deep.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. NESTFAIL.
       PROCEDURE DIVISION.
           CALL "SUBSCR"
           GOBACK.
