      *> Reads the eight linkage items and answers with what it found:
      *> "VERSION=<v>;SES=<session>;REQ=<request>;RESCAP=<capacity>",
      *> zero-terminated, and sets the progress counter to 777.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. LINKAGE8.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-VERSION  PIC 9(8).
       01 WS-CAPACITY PIC 9(8).
       01 WS-POS      BINARY-LONG.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN L-PROGRESS.
           SET ADDRESS OF L-SES TO L-SES-PTR
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           SET ADDRESS OF L-RES TO L-RES-PTR
           MOVE L-VERSION TO WS-VERSION
           MOVE L-RES-LEN TO WS-CAPACITY
           MOVE 1 TO WS-POS
           STRING "VERSION=" WS-VERSION
                  ";SES=" L-SES(1:L-SES-LEN)
                  ";REQ=" L-REQ(1:L-REQ-LEN)
                  ";RESCAP=" WS-CAPACITY
                  DELIMITED BY SIZE
                  INTO L-RES(1:L-RES-LEN) WITH POINTER WS-POS
           END-STRING
           IF WS-POS <= L-RES-LEN
               MOVE X"00" TO L-RES(WS-POS:1)
           END-IF
           MOVE 777 TO L-PROGRESS
           GOBACK.
