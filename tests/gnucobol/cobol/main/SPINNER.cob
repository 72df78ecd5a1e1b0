      *> Sets the progress counter to 1, then loops until the first byte of
      *> the request becomes "X" (or a billion rounds have passed), and
      *> sets the counter to 2.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. SPINNER.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-ROUNDS BINARY-DOUBLE VALUE 0.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN L-PROGRESS.
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           MOVE 1 TO L-PROGRESS
           PERFORM UNTIL L-REQ(1:1) = "X"
                      OR WS-ROUNDS > 1000000000
               ADD 1 TO WS-ROUNDS
           END-PERFORM
           MOVE 2 TO L-PROGRESS
           GOBACK.
