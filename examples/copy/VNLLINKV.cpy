      *> The linkage of a service program, with each buffer sized by its
      *> length item: the same eight items as VNLLINK, and the three
      *> buffers as tables of bytes that occur as often as their length
      *> item says. L-SES is the session document and L-REQ the request,
      *> exactly; L-RES is the whole response buffer, L-RES-LEN bytes.
      *> A MOVE, STRING or INSPECT of a whole buffer stops at its real
      *> end, and with cobc -debug a subscript of L-SES-BYTE, L-REQ-BYTE
      *> or L-RES-BYTE past it is a runtime error (GnuCOBOL 3.1 checks a
      *> reference modification such as L-RES(P:N) against the limit
      *> below only: write single bytes by subscript). Point a buffer
      *> before its first use:
      *>     SET ADDRESS OF L-REQ TO L-REQ-PTR
      *> The limit of 268435456 bytes (256 MiB) is GnuCOBOL's largest
      *> item. Written to be copied into fixed-form and free-form
      *> sources.
       01 L-VERSION      BINARY-DOUBLE UNSIGNED.
       01 L-SES-PTR      USAGE POINTER.
       01 L-SES-LEN      BINARY-DOUBLE UNSIGNED.
       01 L-REQ-PTR      USAGE POINTER.
       01 L-REQ-LEN      BINARY-DOUBLE UNSIGNED.
       01 L-RES-PTR      USAGE POINTER.
       01 L-RES-LEN      BINARY-DOUBLE UNSIGNED.
       01 L-PROGRESS     BINARY-SHORT UNSIGNED.
       01 L-SES.
          05 L-SES-BYTE  PIC X OCCURS 0 TO 268435456
                         DEPENDING ON L-SES-LEN.
       01 L-REQ.
          05 L-REQ-BYTE  PIC X OCCURS 0 TO 268435456
                         DEPENDING ON L-REQ-LEN.
       01 L-RES.
          05 L-RES-BYTE  PIC X OCCURS 0 TO 268435456
                         DEPENDING ON L-RES-LEN.
