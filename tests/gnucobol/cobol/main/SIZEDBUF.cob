      *> The linkage with buffers sized by their length items, compiled
      *> with runtime checks. By request: "FILL" moves X to the whole
      *> response buffer (no zero byte is left), "LAST" writes its last
      *> byte, "PAST" the byte after it by subscript, "READ-PAST" reads
      *> the byte after the request by subscript, "REFMOD-PAST" writes
      *> the byte after the response buffer by reference modification.
      *> Answers "WRITTEN" unless it filled the buffer.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. SIZEDBUF.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-BYTE        PIC X.
       LINKAGE SECTION.
       COPY VNLLINKV.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN.
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           SET ADDRESS OF L-RES TO L-RES-PTR
           EVALUATE L-REQ
             WHEN "FILL"
               MOVE ALL "X" TO L-RES
               GOBACK
             WHEN "LAST"
               MOVE "X" TO L-RES-BYTE(L-RES-LEN)
             WHEN "PAST"
               MOVE "X" TO L-RES-BYTE(L-RES-LEN + 1)
             WHEN "READ-PAST"
               MOVE L-REQ-BYTE(L-REQ-LEN + 1) TO WS-BYTE
             WHEN "REFMOD-PAST"
               MOVE "X" TO L-RES(L-RES-LEN + 1:1)
           END-EVALUATE
           STRING "WRITTEN" X"00" DELIMITED BY SIZE INTO L-RES
           END-STRING
           GOBACK.
