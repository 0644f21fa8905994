import { Flex, Heading, Theme } from '@radix-ui/themes';

export function App() {
  return (
    <Theme accentColor="blue">
      <main data-drag-region className="window">
        <Flex height="100%" align="center" justify="center">
          <Heading as="h1" size="7">
            Brindle Tune Forge
          </Heading>
        </Flex>
      </main>
    </Theme>
  );
}
