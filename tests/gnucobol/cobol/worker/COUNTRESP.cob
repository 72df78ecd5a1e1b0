      *> Counts its calls in WORKING-STORAGE and answers with the count:
      *> "CALLS=<n>". A fresh WORKING-STORAGE answers "CALLS=0001".
       IDENTIFICATION DIVISION.
       PROGRAM-ID. COUNTRESP.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-CALLS PIC 9(4) VALUE 0.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN.
           SET ADDRESS OF L-RES TO L-RES-PTR
           ADD 1 TO WS-CALLS
           STRING "CALLS=" WS-CALLS X"00" DELIMITED BY SIZE
               INTO L-RES(1:L-RES-LEN)
           END-STRING
           GOBACK.
