      *> Raises on its own thread the signal whose number it receives.
      *> Built with -fstatic-call: libcob's dynamic CALL finds no C
      *> library functions such as raise.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. RAISESIG.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-SIGNAL BINARY-LONG.
       LINKAGE SECTION.
       01 L-SIGNAL BINARY-DOUBLE.
       PROCEDURE DIVISION USING L-SIGNAL.
           MOVE L-SIGNAL TO WS-SIGNAL
           CALL "raise" USING BY VALUE WS-SIGNAL
           GOBACK.
