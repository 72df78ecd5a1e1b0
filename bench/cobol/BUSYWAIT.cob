      *> BUSYWAIT: a job that ends at a given moment and says when it
      *> ended. The request is "BUSY" and the deadline as 20 digits of
      *> microseconds since the epoch (wall clock); the program spins
      *> until the deadline has passed and answers with the moment it
      *> ended, in the same form, read from clock_gettime(CLOCK_REALTIME)
      *> through a static call.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. BUSYWAIT.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-DEADLINE PIC 9(20).
       01 WS-NOW      PIC 9(20) VALUE 0.
       01 WS-CLOCK    BINARY-LONG VALUE 0.
       01 WS-TIMESPEC.
          05 WS-SEC   BINARY-DOUBLE.
          05 WS-NSEC  BINARY-DOUBLE.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN L-PROGRESS.
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           SET ADDRESS OF L-RES TO L-RES-PTR
           MOVE L-REQ(5:20) TO WS-DEADLINE
           PERFORM UNTIL WS-NOW >= WS-DEADLINE
               CALL STATIC "clock_gettime" USING BY VALUE WS-CLOCK
                   BY REFERENCE WS-TIMESPEC
               END-CALL
               COMPUTE WS-NOW = WS-SEC * 1000000 + WS-NSEC / 1000
           END-PERFORM
           MOVE WS-NOW TO L-RES(1:20)
           MOVE X"00" TO L-RES(21:1)
           GOBACK.
