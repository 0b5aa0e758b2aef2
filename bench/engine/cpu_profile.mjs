// Loaded with --import into a process whose CPU profile a benchmark wants
// (NODE_OPTIONS may not carry --cpu-prof): profiles from here on and writes
// CPU.<pid>.cpuprofile into $BENCH_PROFILE_DIR when the process exits.
import fs from 'node:fs';
import { Session } from 'node:inspector';
import path from 'node:path';

const session = new Session();
session.connect();
session.post('Profiler.enable');
session.post('Profiler.setSamplingInterval', { interval: 200 });
session.post('Profiler.start');
process.on('exit', () => {
  session.post('Profiler.stop', (err, { profile }) => {
    if (err) return;
    const file = path.join(process.env.BENCH_PROFILE_DIR, `CPU.${process.pid}.cpuprofile`);
    fs.writeFileSync(file, JSON.stringify(profile));
  });
});
