       01 F5-REC.
        02 F5-X PIC X(97).
        02 F5-E OCCURS 3.
        03 F5-D PIC X.
        03 F5-S PIC S9(4) COMP SYNC.
        03 F5-G.
          04 F5-G1 PIC X.
        03 F5-L PIC X.
