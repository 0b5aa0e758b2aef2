// A bank whose electronic statements (HKEKA, PDF, with receipts) come without
// a usable number: HIEKA version 5 makes the statement's year and number
// optional, so two statements of one day may come with neither, and one
// here carries them as text no number can be read from.
//
// Who answers so (public sources): the format itself, as the protocol
// library implements it (HIEKA v5, "date", "year" and "number" optional:
// github.com/robocode13/lib-fints/pull/32, 2026-07-29); no bank is named in
// public material for it, so this profile stands for any that uses the
// freedom.
import { statementPdf } from '../fints-fake.mjs';

export const unnumberedStatements = { profile: 'statements', receipts: true };

// One numbered statement, two of one day without numbers, one whose year and
// number cannot be read.
export const STATEMENTS_WITHOUT_NUMBERS = [
  { year: 2024, number: 1, date: '2024-01-31', pdf: statementPdf('2024-1') },
  { id: 'ohne-1', date: '2024-02-29', pdf: statementPdf('Februar, erster') },
  { id: 'ohne-2', date: '2024-02-29', pdf: statementPdf('Februar, zweiter') },
  { id: 'unlesbar', yearText: 'ZZ24', numberText: 'x3', date: '2024-03-28', pdf: statementPdf('März') },
];
