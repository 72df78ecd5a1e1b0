      *> Two programs in one source, so in one module: TWOPROGS CALLs
      *> TWOPART, which no file of its own holds, and returns its
      *> RETURN-CODE 11.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. TWOPROGS.
       PROCEDURE DIVISION.
           CALL "TWOPART"
           GOBACK.
       END PROGRAM TWOPROGS.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. TWOPART.
       PROCEDURE DIVISION.
           MOVE 11 TO RETURN-CODE
           GOBACK.
       END PROGRAM TWOPART.
