      *> BENCHECHO: the trivial service of the benchmarks. It copies the
      *> request into the response: as many bytes as both buffers allow,
      *> followed by a zero byte when room is left. The CGI-style
      *> baseline (CGIMAIN) calls this same program.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. BENCHECHO.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-LEN      BINARY-DOUBLE UNSIGNED.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN L-PROGRESS.
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           SET ADDRESS OF L-RES TO L-RES-PTR
           MOVE L-REQ-LEN TO WS-LEN
           IF WS-LEN > L-RES-LEN
               MOVE L-RES-LEN TO WS-LEN
           END-IF
           IF WS-LEN > 0
               MOVE L-REQ(1:WS-LEN) TO L-RES(1:WS-LEN)
           END-IF
           IF WS-LEN < L-RES-LEN
               MOVE X"00" TO L-RES(WS-LEN + 1:1)
           END-IF
           GOBACK.
