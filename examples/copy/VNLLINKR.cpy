      *> The linkage of a record service: the eight items that the
      *> worker passes, in the order of PROCEDURE DIVISION USING, 8 bytes
      *> each but the progress counter. The buffers are the service's
      *> own records: copy the request and the response copybooks into
      *> the LINKAGE SECTION after this one and lay them over the
      *> buffers before their first use:
      *>     SET ADDRESS OF CUSTOMER-REQUEST TO L-REQ-PTR
      *>     SET ADDRESS OF CUSTOMER-RESPONSE TO L-RES-PTR
      *> The gateway has checked and converted the request before the
      *> program runs, and hands it over as a whole record (L-REQ-LEN
      *> bytes); the response buffer holds at least the response record,
      *> which is returned whole, zero bytes included, and starts as
      *> binary zeros. L-SES is the session document, L-SES-LEN bytes.
      *> Written to be copied into fixed-form and free-form sources.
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
