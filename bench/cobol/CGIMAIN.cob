      *> CGIMAIN: the CGI-style baseline, a main program started once per
      *> request. It reads CONTENT_LENGTH bytes of request from standard
      *> input, runs the benchmarks' service BENCHECHO on them with the
      *> linkage items a worker would pass, and writes a CGI header and
      *> the response to standard output. Built with cobc -x together
      *> with BENCHECHO (static call). Its buffers hold 64 KiB, like the
      *> worker configuration it is compared with.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. CGIMAIN.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-LEN-TEXT PIC X(20).
       01 WS-WANT     BINARY-DOUBLE.
       01 WS-LEFT     BINARY-DOUBLE.
       01 WS-N        BINARY-DOUBLE.
       01 WS-FD       BINARY-DOUBLE VALUE 0.
       01 WS-VERSION  BINARY-DOUBLE UNSIGNED VALUE 20211000.
       01 WS-SES-PTR  USAGE POINTER.
       01 WS-SES-LEN  BINARY-DOUBLE UNSIGNED VALUE 0.
       01 WS-REQ-PTR  USAGE POINTER.
       01 WS-REQ-LEN  BINARY-DOUBLE UNSIGNED VALUE 0.
       01 WS-RES-PTR  USAGE POINTER.
       01 WS-RES-LEN  BINARY-DOUBLE UNSIGNED VALUE 65536.
       01 WS-PROGRESS BINARY-SHORT UNSIGNED VALUE 0.
       01 WS-SES      PIC X(16).
       01 WS-REQ      PIC X(65536).
       01 WS-RES      PIC X(65536).
       01 WS-OUT-LEN  BINARY-DOUBLE UNSIGNED.
       PROCEDURE DIVISION.
           ACCEPT WS-LEN-TEXT FROM ENVIRONMENT "CONTENT_LENGTH"
               ON EXCEPTION MOVE "0" TO WS-LEN-TEXT
           END-ACCEPT
           COMPUTE WS-WANT = FUNCTION NUMVAL(WS-LEN-TEXT)
           IF WS-WANT > LENGTH OF WS-REQ
               MOVE LENGTH OF WS-REQ TO WS-WANT
           END-IF
           PERFORM UNTIL WS-REQ-LEN >= WS-WANT
               COMPUTE WS-LEFT = WS-WANT - WS-REQ-LEN
               CALL STATIC "read" USING BY VALUE WS-FD
                   BY REFERENCE WS-REQ(WS-REQ-LEN + 1:)
                   BY VALUE WS-LEFT
                   RETURNING WS-N
               END-CALL
               IF WS-N <= 0
                   EXIT PERFORM
               END-IF
               ADD WS-N TO WS-REQ-LEN
           END-PERFORM
           SET WS-SES-PTR TO ADDRESS OF WS-SES
           SET WS-REQ-PTR TO ADDRESS OF WS-REQ
           SET WS-RES-PTR TO ADDRESS OF WS-RES
           CALL "BENCHECHO" USING WS-VERSION WS-SES-PTR WS-SES-LEN
                                  WS-REQ-PTR WS-REQ-LEN WS-RES-PTR
                                  WS-RES-LEN WS-PROGRESS
           END-CALL
           MOVE WS-REQ-LEN TO WS-OUT-LEN
           DISPLAY "Content-Type: application/octet-stream" X"0D"
           DISPLAY X"0D"
           IF WS-OUT-LEN > 0
               DISPLAY WS-RES(1:WS-OUT-LEN) WITH NO ADVANCING
           END-IF
           STOP RUN.
