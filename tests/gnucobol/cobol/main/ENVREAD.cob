      *> Answers with the value of the environment variable named by the
      *> request, or "<unset>".
       IDENTIFICATION DIVISION.
       PROGRAM-ID. ENVREAD.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-VALUE PIC X(200).
       01 WS-POS   BINARY-LONG.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN.
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           SET ADDRESS OF L-RES TO L-RES-PTR
           ACCEPT WS-VALUE FROM ENVIRONMENT L-REQ(1:L-REQ-LEN)
               ON EXCEPTION
                   MOVE "<unset>" TO WS-VALUE
           END-ACCEPT
           MOVE 1 TO WS-POS
           STRING WS-VALUE DELIMITED BY "  "
                  X"00" DELIMITED BY SIZE
                  INTO L-RES(1:L-RES-LEN) WITH POINTER WS-POS
           END-STRING
           GOBACK.
