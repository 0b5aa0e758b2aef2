import type { HandleClientError } from '@sveltejs/kit';

// Unexpected errors and unknown paths: the console gets the details, the view
// keeps the framework's own status message ("Not Found", "Internal Error").
export const handleError: HandleClientError = ({ error }) => {
	console.error(error);
};
