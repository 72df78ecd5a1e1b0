      *> Runs the request as a shell command (CALL "SYSTEM").
       IDENTIFICATION DIVISION.
       PROGRAM-ID. SHELLCMD.
       DATA DIVISION.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN.
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           CALL "SYSTEM" USING L-REQ(1:L-REQ-LEN)
           GOBACK.
