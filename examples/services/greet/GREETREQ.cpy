      *> The request of the greet service: {"name": "Ada"}.
       01 GREET-REQUEST.
          05 GREET-NAME      PIC X(40) VALUE "world".
