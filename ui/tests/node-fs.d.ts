// The few file-system calls the build-output check uses; the UI itself has no
// Node.js types, and adding them for one test would not be worth it.
declare module 'node:fs' {
	export function existsSync(path: string): boolean;
	export function readdirSync(path: string): string[];
	export function readFileSync(path: string): Uint8Array;
	export function readFileSync(path: string, encoding: 'utf8'): string;
	export function statSync(path: string): { isDirectory(): boolean };
}
