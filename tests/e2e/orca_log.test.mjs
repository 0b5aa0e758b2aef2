// Orca's debug log read as utterances, line by line as Orca 43 writes it
// (the lines are taken from its logs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { orcaSpeech } from './lib/orca_log.mjs';

const DISPATCHER = `10:15:12.293232 - SPEECH DISPATCHER: Speaking '<speak> <mark name="1:2"/>6</speak>' `;
const INDENTED = '                  ORCA rate 5.0, pitch 5.0, volume 5.0, language en, punctuation: MOST ';

const CASES = [
  [
    'a text with its voice settings',
    [`10:15:11.138226 - SPEECH OUTPUT: 'Screen reader on.'{'established': False}`],
    ['Screen reader on.'],
  ],
  [
    'a key echo (a blank before the settings)',
    [`10:15:13.723273 - SPEECH OUTPUT: 'tab ' {'established': False}`],
    ['tab '],
  ],
  [
    'settings as a list, then a line of another kind that goes on indented',
    [`10:15:12.292332 - SPEECH OUTPUT: ' 6 bullet characters'[{'established': False}]`, DISPATCHER, INDENTED],
    [' 6 bullet characters'],
  ],
  [
    'a text over two lines; the indent is the log’s, a blank of the text stays',
    [
      `10:15:17.413172 - SPEECH OUTPUT: 'Konto löschen? dialog dkb-privat wird aus der Konfiguration entfernt.`,
      `                   Bereits heruntergeladene Dokumente bleiben unangetastet.'{'established': False}`,
      DISPATCHER,
    ],
    [
      'Konto löschen? dialog dkb-privat wird aus der Konfiguration entfernt.\n Bereits heruntergeladene Dokumente bleiben unangetastet.',
    ],
  ],
  [
    'a quote inside the text and a named voice',
    [`10:15:20.000001 - SPEECH OUTPUT: 'Konto "n26" l'ami' voice=uppercase{'average-pitch': 7.0}`],
    [`Konto "n26" l'ami`],
  ],
  ['a fixed message without timestamp or settings', [`SPEECH OUTPUT: 'slower'`], ['slower']],
  [
    'an utterance in a form not known ends at the next line of the log',
    [`10:15:21.000000 - SPEECH OUTPUT: 'seltsam' ???`, `10:15:21.000100 - SPEECH OUTPUT: 'weiter'{}`],
    ['seltsam', 'weiter'],
  ],
  ['Windows line endings', [`10:15:11.138226 - SPEECH OUTPUT: 'x'{}\r`], ['x']],
];

test('Orca’s utterances are read exactly from its log lines', () => {
  for (const [name, lines, expected] of CASES) {
    const heard = [];
    const reader = orcaSpeech((text) => heard.push(text));
    for (const line of lines) reader.line(line);
    assert.deepEqual(heard, expected, name);
  }
});
