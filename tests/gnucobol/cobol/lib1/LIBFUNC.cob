      *> A user-defined function: twice its argument.
       IDENTIFICATION DIVISION.
       FUNCTION-ID. LIBFUNC.
       DATA DIVISION.
       LINKAGE SECTION.
       01 L-IN  PIC 9(4).
       01 L-OUT PIC 9(4).
       PROCEDURE DIVISION USING L-IN RETURNING L-OUT.
           COMPUTE L-OUT = L-IN * 2
           GOBACK.
       END FUNCTION LIBFUNC.
