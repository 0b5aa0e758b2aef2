import { render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { handleError } from '../hooks.client';
import { unlocked } from '$lib/bridge';
import ErrorView from './+error.svelte';

const page = vi.hoisted(() => ({
	status: 404,
	error: { message: 'Not Found' } as { message: string } | null
}));
vi.mock('$app/state', () => ({ page }));

describe('error view', () => {
	it.each([
		[404, 'Not Found'],
		[500, 'Internal Error']
	])('shows %i as the heading and %s beneath', (status, message) => {
		page.status = status;
		page.error = { message };
		render(ErrorView);
		expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(String(status));
		expect(screen.getByText(message).tagName).toBe('P');
	});

	it.each([
		[false, '/', 'Zurück zum Entsperren'],
		[true, '/dashboard', 'Zurück zur Übersicht']
	])('offers a way back (unlocked: %s) and takes focus to its heading', (open, href, text) => {
		page.status = 404;
		page.error = { message: 'Not Found' };
		unlocked.set(open);
		render(ErrorView);
		expect(screen.getByRole('link', { name: text })).toHaveAttribute('href', href);
		expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1 }));
	});

	it('writes the error to the console and leaves the message to the framework', () => {
		const log = vi.spyOn(console, 'error').mockImplementation(() => {});
		const error = new Error('boom');
		const result = handleError({
			error,
			event: {} as never,
			status: 500,
			message: 'Internal Error'
		});
		expect(log).toHaveBeenCalledWith(error);
		expect(result).toBeUndefined();
		log.mockRestore();
	});
});
