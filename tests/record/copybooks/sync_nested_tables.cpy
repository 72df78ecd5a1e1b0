      * SYNC items inside nested tables: each table's element is padded
      * to its widest SYNC item, the padding landing on the last item.
       01 N6-REC.
        02 N6-X PIC X(97).
        02 N6-E OCCURS 3.
        03 N6-D PIC X.
        03 N6-T OCCURS 2.
         04 N6-T1 PIC X.
         04 N6-S PIC S9(9) COMP SYNC.
        03 N6-L PIC X.
        02 N6-G.
        03 N6-E2 OCCURS 3.
         04 N6-D2 PIC X.
         04 N6-S2 PIC S9(4) COMP SYNC.
         04 N6-L2 PIC X(2).
         04 N6-K2 REDEFINES N6-L2 PIC X.
        03 N6-M PIC X.
        02 N6-F OCCURS 6.
        03 N6-D16 PIC PP9.
        03 N6-C17 COMP-2.
        03 FILLER.
         04 N6-S18 COMP-2 SYNC.
         04 N6-T19 COMP-1 SYNC.
         04 N6-C20 COMP-2 SYNC.
         04 N6-G21 PIC X(12).
         04 N6-K22 REDEFINES N6-G21 PIC S9(19) COMP-3.
        02 N6-N PIC 9 COMP.
        02 N6-O OCCURS 1 TO 5 DEPENDING ON N6-N.
        03 N6-O1 PIC X.
        03 N6-O2 PIC S9(4) COMP SYNC.
        03 N6-O3 PIC X(3).
