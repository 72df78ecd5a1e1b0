      *> Writes through a pointer to address 8: SIGSEGV.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. SEGV.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-PTR USAGE POINTER.
       LINKAGE SECTION.
       01 L-TARGET PIC X(16).
       PROCEDURE DIVISION.
           SET WS-PTR TO NULL
           SET WS-PTR UP BY 8
           SET ADDRESS OF L-TARGET TO WS-PTR
           MOVE ALL "X" TO L-TARGET
           GOBACK.
