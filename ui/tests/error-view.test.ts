import { render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { handleError } from '../src/hooks.client';
import ErrorView from '../src/routes/+error.svelte';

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
