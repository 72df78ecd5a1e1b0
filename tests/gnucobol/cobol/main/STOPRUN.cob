      *> Ends the run unit with STOP RUN and RETURN-CODE 42.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. STOPRUN.
       PROCEDURE DIVISION.
           MOVE 42 TO RETURN-CODE
           STOP RUN.
