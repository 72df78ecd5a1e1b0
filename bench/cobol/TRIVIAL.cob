      *> TRIVIAL: does nothing, so a call costs what the runtime's
      *> call path costs and nothing more.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. TRIVIAL.
       PROCEDURE DIVISION.
           GOBACK.
