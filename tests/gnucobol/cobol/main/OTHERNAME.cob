      *> Built as NOENTRY.so: a COBOL module without the entry point that
      *> its file name promises.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. OTHERNAME.
       PROCEDURE DIVISION.
           GOBACK.
