      *> Reports progress 1, 2, 3 and 4 through the counter, holding each
      *> value for 0.3 seconds, then answers "DONE".
       IDENTIFICATION DIVISION.
       PROGRAM-ID. PROGLOOP.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-STEP  BINARY-SHORT UNSIGNED.
       01 WS-PAUSE BINARY-DOUBLE VALUE 300000000.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN L-PROGRESS.
           SET ADDRESS OF L-RES TO L-RES-PTR
           PERFORM VARYING WS-STEP FROM 1 BY 1 UNTIL WS-STEP > 4
               MOVE WS-STEP TO L-PROGRESS
               CALL "CBL_GC_NANOSLEEP" USING WS-PAUSE
           END-PERFORM
           STRING "DONE" X"00" DELIMITED BY SIZE INTO L-RES
           END-STRING
           GOBACK.
