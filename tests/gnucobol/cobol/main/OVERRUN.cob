      *> Writes where the request says: "LAST" the last byte of the
      *> response buffer, "PAST" the byte after it (a reference
      *> modification past the end), "MOVE-ALL" the whole 1 MiB item
      *> L-REQ over the request buffer. Answers "WRITTEN" when it can.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. OVERRUN.
       DATA DIVISION.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN.
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           SET ADDRESS OF L-RES TO L-RES-PTR
           EVALUATE L-REQ(1:L-REQ-LEN)
             WHEN "LAST"
               MOVE "X" TO L-RES(L-RES-LEN:1)
             WHEN "PAST"
               MOVE "X" TO L-RES(L-RES-LEN + 1:1)
             WHEN "MOVE-ALL"
               MOVE ALL "X" TO L-REQ
           END-EVALUATE
           STRING "WRITTEN" X"00" DELIMITED BY SIZE
               INTO L-RES(1:L-RES-LEN)
           END-STRING
           GOBACK.
