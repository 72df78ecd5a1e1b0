      *> The linkage of a service program: the eight items that the
      *> worker passes, in the order of PROCEDURE DIVISION USING, 8 bytes
      *> each but the progress counter, and the three buffers behind the
      *> pointers. Point a buffer before its first use:
      *>     SET ADDRESS OF L-REQ TO L-REQ-PTR
      *> L-SES-LEN and L-REQ-LEN hold the lengths of the session and the
      *> request; L-RES-LEN the size of the response buffer. The response
      *> is what L-RES holds up to its first zero byte (or all of it).
      *> Written to be copied into fixed-form and free-form sources.
       01 L-VERSION      BINARY-DOUBLE UNSIGNED.
       01 L-SES-PTR      USAGE POINTER.
       01 L-SES-LEN      BINARY-DOUBLE UNSIGNED.
       01 L-REQ-PTR      USAGE POINTER.
       01 L-REQ-LEN      BINARY-DOUBLE UNSIGNED.
       01 L-RES-PTR      USAGE POINTER.
       01 L-RES-LEN      BINARY-DOUBLE UNSIGNED.
       01 L-PROGRESS     BINARY-SHORT UNSIGNED.
       01 L-SES          PIC X(1048576).
       01 L-REQ          PIC X(1048576).
       01 L-RES          PIC X(1048576).
