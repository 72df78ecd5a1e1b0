      *> Does nothing: the cost of a call is the runtime's alone.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. TRIVIAL.
       PROCEDURE DIVISION.
           GOBACK.
