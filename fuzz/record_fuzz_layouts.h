// The record layouts the conversion harnesses share: one copybook with every
// usage, sign form, a closed field, a REDEFINES choice and a table with
// DEPENDING ON; the response harness leaves out COMP-5, whose items hold
// values beyond their PICTURE that a request would refuse.
#pragma once

#include <string>

#include "record/copybook_reader.h"
#include "record/record_layout.h"

namespace vnl::fuzz {

inline std::string record_copybook(bool with_comp5) {
  std::string text = R"(
01 F-REC.
   05 F-TEXT PIC X(8).
   05 F-RIGHT PIC X(4) JUSTIFIED RIGHT.
   05 F-KIND PIC X VALUE "A".
      88 F-A VALUE "A".
      88 F-B VALUE "B" THRU "D".
   05 F-DISP PIC S9(5)V99.
   05 F-LEAD PIC S9(3) SIGN LEADING.
   05 F-LSEP PIC S9(3) SIGN LEADING SEPARATE.
   05 F-TSEP PIC S9(3)V9 SIGN TRAILING SEPARATE.
   05 F-P PIC 99PP.
   05 F-Q PIC SVPP99.
   05 F-BIN PIC S9(4) COMP.
   05 F-BIN8 PIC 9(18) BINARY.
   05 F-PACK PIC S9(7)V99 COMP-3.
   05 F-PACKU PIC 9(4) COMP-3.
   05 F-C6 PIC 9(3)V9 COMP-6.
   05 F-FLOAT COMP-1.
   05 F-DOUBLE COMP-2 SYNC.
   05 F-BLANK PIC 9(3) BLANK WHEN ZERO.
   05 F-DATE PIC 9(8).
   05 F-DATE-R REDEFINES F-DATE.
      10 F-YEAR PIC 9(4).
      10 F-MD PIC 9(4).
   05 F-GROUP.
      10 F-INNER PIC X(2) OCCURS 2.
)";
  if (with_comp5) text += "   05 F-NATIVE PIC S9(4) COMP-5.\n";
  text += R"(   05 F-N PIC 9 COMP.
   05 F-T OCCURS 0 TO 3 DEPENDING ON F-N.
      10 F-T1 PIC X(2).
      10 F-T2 PIC S9(3) COMP-3.
)";
  return text;
}

inline record::RecordLayout record_layout(record::Direction direction, bool with_comp5) {
  record::LayoutOptions options;
  options.prefixes = {"F-"};
  options.redefines = {"F-DATE-R"};
  if (direction == record::Direction::kRequest) options.closed = {"F-KIND"};
  return record::compile_layout(
      record::read_copybook(record_copybook(with_comp5), "fuzz.cpy", record::SourceFormat::kFree),
      direction, options);
}

}  // namespace vnl::fuzz
