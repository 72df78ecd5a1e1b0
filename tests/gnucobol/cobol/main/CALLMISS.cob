      *> CALLs a program that exists nowhere: a libcob runtime error.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. CALLMISS.
       PROCEDURE DIVISION.
           CALL "NO-SUCH-PROGRAM"
           GOBACK.
