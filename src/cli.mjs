#!/usr/bin/env node
// Stand-in engine of the Quillaro GUI: keeps the encrypted account
// configuration and runs fetches (for real where a provider module exists,
// simulated otherwise). See `node src/cli.mjs --help`.
import { disableCoreDumps } from './engine/hardening.mjs';
import { runCommand } from './engine/headless.mjs';
import { runInit } from './engine/init.mjs';
import { configDir } from './engine/paths.mjs';
import { serve } from './engine/server.mjs';
import { configExists, configPath } from './engine/store.mjs';

const USAGE = `Aufruf: node src/cli.mjs <Befehl>

Befehle:
  init [--demo] [--force]  Neue Konfiguration anlegen. Das Master-Passwort
                           (mindestens 8 Zeichen) wird zweimal verdeckt abgefragt
                           (ohne Terminal: erste Zeile der Standardeingabe).
                           --demo legt Demo-Konten an. --force überschreibt eine
                           vorhandene Konfiguration nach Eingabe von „JA"; ohne
                           Terminal dazu --force zweimal oder --force --yes. Die
                           alte Datei bleibt als config.enc.bak-{Zeit} erhalten
                           (nur die jüngste; sie öffnet mit dem alten Passwort).
  run [--all | ID …]       Konten ohne Fenster abrufen (alle aktivierten oder die
                           genannten). Master-Passwort aus dem Schlüsselbund
                           des Desktops, sonst Abfrage auf dem Terminal;
                           --password-stdin: erste Zeile der Standardeingabe.
                           --scheduled: der automatische Abruf nach Zeitplan.
                           Exit-Status 0: alles gut, 1: Konten mit Fehler
                           oder ohne Freigabe, oder es lief schon ein Abruf,
                           2: falscher Aufruf, 3: nicht entsperrt.
  rpc                      JSON-Zeilen-Protokoll auf Standardein- und -ausgabe.
  exists                   Exit-Status 0, wenn eine Konfiguration vorhanden ist.
  --help                   Diese Hilfe.

Umgebung:
  QUILLARO_CONFIG_DIR      Konfigurationsordner (sonst $XDG_CONFIG_HOME/quillaro
                           bzw. ~/.config/quillaro)
  QUILLARO_DOCUMENTS_DIR   Dokumentenordner (sonst Quillaro im Dokumente-Ordner
                           des Desktops, z. B. ~/Dokumente/Quillaro; liegen schon
                           Dokumente in ~/Documents/Quillaro, bleibt es dieser)
  QUILLARO_RUN_STEP_MS     Takt des simulierten Abrufs in ms (Standard 250)
  QUILLARO_OVH_ENDPOINT    OVH-Endpunkt: ovh-eu (Standard), ovh-ca, ovh-us,
                           kimsufi-eu, kimsufi-ca, soyoustart-eu, soyoustart-ca
                           oder eine https-Basis-URL
  QUILLARO_OVH_ENDPOINT_URL  Adresse für den benannten Endpunkt (Proxy, Test)
  QUILLARO_OVH_TIMEOUT_MS  Zeitlimit je Anfrage an OVH in ms (Standard 30000;
                           ein ganzes Dokument darf das Zehnfache dauern)
  QUILLARO_OVH_BURST       API-Aufrufe am Stück (Standard 60), danach
  QUILLARO_OVH_INTERVAL_MS einer je Intervall in ms (Standard 1000; 0: aus)
  QUILLARO_OVH_LINK_HOSTS  weitere Hosts für PDF-Links, durch Kommas getrennt
  QUILLARO_MAX_DOCUMENT_BYTES  größtes angenommenes Dokument in Bytes
                           (Standard 104857600 = 100 MiB)
  QUILLARO_FINTS_PRODUCT_ID  registrierte FinTS-Produkt-ID (ohne sie kein Bankabruf)
  QUILLARO_FINTS_URL       FinTS-Adresse (https) für alle Banken statt der eigenen
  QUILLARO_FINTS_TIMEOUT_MS  Zeitlimit je Anfrage an eine Bank in ms (Standard 30000)
  QUILLARO_FINTS_APPROVAL_MS  Wartezeit auf eine Freigabe in der App in ms
                           (Standard und Höchstwert 300000)
  QUILLARO_IMAP_TIMEOUT_MS  Zeitlimit je Befehl an einen IMAP-Server in ms
                           (Standard 30000; eine Nachricht lädt, solange
                           Daten kommen, höchstens 30 Minuten)
`;

const [command, ...rest] = process.argv.slice(2);

// Before any secret is read: no core dumps of this process.
if (command === 'rpc' || command === 'init' || command === 'run') await disableCoreDumps();

switch (command) {
  case 'rpc':
    serve();
    break;
  case 'init':
    process.exitCode = await runInit(rest);
    break;
  case 'run':
    process.exitCode = await runCommand(rest);
    break;
  case 'exists': {
    const dir = configDir();
    const found = configExists(dir);
    process.stdout.write(found ? `${configPath(dir)}\n` : 'Keine Konfiguration vorhanden.\n');
    process.exitCode = found ? 0 : 1;
    break;
  }
  case '--help':
  case '-h':
  case 'help':
    process.stdout.write(USAGE);
    break;
  default:
    process.stderr.write(command === undefined ? USAGE : `Unbekannter Befehl: ${command}\n\n${USAGE}`);
    process.exitCode = 2;
}
